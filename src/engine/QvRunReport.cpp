#include "engine/QvRunReport.h"

#include <atomic>

namespace {
std::atomic<CQvRunReport*> g_runReport{nullptr};
}

CQvRunReport* QvGetRunReport() { return g_runReport.load(); }
void QvSetRunReport(CQvRunReport* report) { g_runReport.store(report); }
