#pragma once
// The few looks the pages share.
#include <QString>

namespace velun::gui::style {

// GrayButtonStyle: the sign-in pages' main buttons.
inline const QString GRAY_BUTTON = QStringLiteral(
    "QPushButton { background: #8e8e93; color: white; border: none; border-radius: 8px; padding: 8px 24px;"
    " font-weight: bold; }"
    "QPushButton:hover { background: #7c7c81; } QPushButton:disabled { background: #c7c7cc; }");

// The platform sign-in button's black style.
inline const QString BLACK_BUTTON = QStringLiteral(
    "QPushButton { background: black; color: white; border: none; border-radius: 8px; padding: 8px 24px;"
    " font-weight: bold; } QPushButton:disabled { background: #555; }");

inline const QString CONNECT_BUTTON = QStringLiteral(
    "QPushButton { background: #1f7a4d; color: white; border: none; border-radius: 28px; padding: 16px 32px;"
    " font-size: 16px; font-weight: bold; }"
    "QPushButton[connected=\"true\"] { background: #b3261e; } QPushButton:disabled { background: #9aa; }");

}  // namespace velun::gui::style
