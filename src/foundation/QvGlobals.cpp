#include "foundation/QvGlobals.h"

#include <cstring>

CQvGlobals g_globals;
std::atomic<int> g_romIdOverride{-1};

CQvGlobals::CQvGlobals() : CQvBase("CQvGlobals"), m_backend(qvplat::CreateNullBackend()) {
    m_mediaPlayer10 = false;
}

CQvGlobals::~CQvGlobals() = default;

int CQvGlobals::GetOsKind() { return Backend().Shell().GetOsKind(); }

void CQvGlobals::SetBackend(std::unique_ptr<qvplat::IBackend> backend) {
    m_backend = backend ? std::move(backend) : qvplat::CreateNullBackend();
    // On OS kind 2 the MTP search never runs, as on the system the program was designed for.
    const int kind = m_backend->Shell().GetOsKind();
    m_mediaPlayer10 = kind != 2 && m_backend->Shell().IsMtpCapable();
}

qvplat::IBackend& CQvGlobals::Backend() { return *m_backend; }

int CQvGlobals::ZeroFill(void* p, std::size_t n) {
    if (p && n) std::memset(p, 0, n);
    return 0;
}
