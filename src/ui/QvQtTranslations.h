// Qt's own texts (the context menus of text fields, standard buttons) in the language the
// program's texts are shown in, from Qt's translations installed on the machine.
#pragma once

#include <cstdint>
#include <QString>

// The locale name of Qt's translation files for a LANGID of the string tables ("de", "zh_TW").
QString QvQtLocaleName(std::uint16_t langId);
// Installs Qt's translations for langId into the application (once; a later call replaces
// them). FALSE when none is installed for that language; English needs none.
bool QvInstallQtTranslations(std::uint16_t langId);
