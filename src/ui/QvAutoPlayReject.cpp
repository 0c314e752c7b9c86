#include "ui/QvAutoPlayReject.h"

#include <mutex>

#include "foundation/QvGlobals.h"

namespace {

std::mutex g_rejectMutex;
std::string g_rejectSet = "DEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

CAutoPlayReject::CAutoPlayReject() {
    // Failures are silent: automatic windows may then appear, which does not harm the update.
    m_saved = g_globals.Shell().SaveAndDisableAutomount() == 0;
}

CAutoPlayReject::~CAutoPlayReject() {
    if (m_saved) g_globals.Shell().RestoreAutomount();
    m_saved = false;
    m_registered = false;
}

int CAutoPlayReject::RegisterAutoplayRejection(const char* letters) {
    if (letters) {
        std::lock_guard<std::mutex> lock(g_rejectMutex);
        g_rejectSet = letters;
    }
    m_registered = true;
    return 0;
}

bool CAutoPlayReject::AllowAutoPlay(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_rejectMutex);
    for (char c : path) {
        if (g_rejectSet.find(c) != std::string::npos) return false;
    }
    return true;
}

std::string CAutoPlayReject::RejectSet() {
    std::lock_guard<std::mutex> lock(g_rejectMutex);
    return g_rejectSet;
}
