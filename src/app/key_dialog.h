#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace varnhold::app {

// "Enter key…": takes the eval API key by paste or typing, masked, and
// keeps it in ~/.brindo/key for this user alone.
class KeyDialog final : public QDialog {
  public:
    // `envKeySet`: BRINDO_API_KEY is set and wins over the file; said in the dialog.
    KeyDialog(std::filesystem::path brindoHome, bool envKeySet, QWidget* parent = nullptr);

    // Why `key` (already trimmed) cannot be sent as a key; nullopt when it can.
    static std::optional<QString> problemWith(const QString& key);
    // Writes `key` and a newline to `brindoHome`/key atomically, mode 0600,
    // creating the directory (0700) when missing. False when it could not.
    static bool saveKey(const std::filesystem::path& brindoHome, const std::string& key);

    // After the key file was written.
    std::function<void()> onSaved = [] {};

  protected:
    bool event(QEvent* e) override;

  private:
    void save();
    // Grows the dialog to what its wrapped texts need at its width.
    void fitContent();

    std::filesystem::path m_brindoHome;
    QLineEdit* m_entry;
    QLabel* m_problem;
    QPushButton* m_save;
};

} // namespace varnhold::app
