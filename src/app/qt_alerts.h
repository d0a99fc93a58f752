#pragma once

#include "installer/kit_installer.h"

namespace varnhold::app {

// The installer's messages as modal message boxes.
class QtAlerts final : public installer::Alerts {
  public:
    void show(const std::string& title, const std::string& text,
              installer::AlertStyle style) override;
    int ask(const std::string& title, const std::string& text, installer::AlertStyle style,
            const std::vector<std::string>& buttons) override;
};

} // namespace varnhold::app
