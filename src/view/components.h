#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QIcon>
#include <QLabel>
#include <QWidget>

#include "view/style.h"
#include "view/view_state.h"

namespace varnhold::view {

// A small drawn glyph for the symbol names the popover uses, in one colour.
// Theme icons are not used here: their symbolic variants are drawn dark and
// vanish on the dark panel.
QIcon symbol(const std::string& name, const QColor& colour, int size);

// A filled circle of one colour.
class Dot final : public QWidget {
  public:
    Dot(const QColor& colour, int diameter, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QColor m_colour;
};

// A rounded rectangle fill (and optional outline) behind its children.
class RoundedBox final : public QWidget {
  public:
    RoundedBox(QColor fill, double radius, QWidget* parent = nullptr,
               QColor outline = Qt::transparent);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QColor m_fill, m_outline;
    double m_radius;
};

// The logo, 20 by 20, or an emoji when the image is missing.
QWidget* brindoMark(const std::filesystem::path& resources, QWidget* parent);

// The icon of the application with this identity, through its desktop
// entry's Icon= (under `home`) and the icon theme; nullopt for an empty or
// unknown one.
std::optional<QIcon> appIcon(const std::string& identity, const std::filesystem::path& home);
QWidget* appGlyph(const std::string& identity, const std::filesystem::path& home, QWidget* parent);

// A text on a filled rounded box, padded.
QWidget* capsule(const QString& text, style::Text textStyle, const QColor& textColour,
                 const QColor& fill, double radius, const QMargins& padding, QWidget* parent,
                 QFont::Weight weight = QFont::Normal);

QWidget* bandPill(eval::Band band, QWidget* parent);
QWidget* agentChip(const ChipState& chip, QWidget* parent);
QWidget* flowChips(const std::vector<std::vector<ChipState>>& rows, QWidget* parent);

// A text in one of the styles and colours.
QLabel* label(const QString& text, style::Text textStyle, const QColor& colour, QWidget* parent,
              QFont::Weight weight = QFont::Normal);

} // namespace varnhold::view
