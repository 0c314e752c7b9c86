/*
 * Maps a string-table LANGID to the locale name of Qt's qtbase translation and keeps at most one
 * translator of its own installed. Each install first drops the previous translator and only then
 * looks for the new one, so a language without a translation, or English, leaves none of them
 * behind.
 */
#include "ui/QvQtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

#include "resources/QvResource.h"

QString QvQtLocaleName(std::uint16_t langId) {
    switch (QvPrimaryLang(CQvResource::ResolveTableLanguage(langId))) {
        case 0x04: {
            // Chinese by script: Taiwan, Hong Kong and Macau write the traditional one.
            const std::uint16_t table = CQvResource::ResolveTableLanguage(langId);
            return table == 0x0404 ? QStringLiteral("zh_TW") : QStringLiteral("zh_CN");
        }
        case 0x07: return QStringLiteral("de");
        case 0x0A: return QStringLiteral("es");
        case 0x0C: return QStringLiteral("fr");
        case 0x10: return QStringLiteral("it");
        case 0x11: return QStringLiteral("ja");
        case 0x12: return QStringLiteral("ko");
        default: return QStringLiteral("en");
    }
}

bool QvInstallQtTranslations(std::uint16_t langId) {
    static QPointer<QTranslator> installed;
    if (!QCoreApplication::instance()) return false;
    // The application owns the translator as its parent. The QPointer turns null when that parent
    // deletes it, so a later call does not delete it twice.
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    const QString name = QvQtLocaleName(langId);
    if (name == QLatin1String("en")) return false;
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_") + name, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return true;
}
