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
    // The MTP search runs only on the OS kinds that have the media player's MTP support
    // (3, 4, 7, 8), and there only when the backend can reach MTP devices.
    const int kind = m_backend->Shell().GetOsKind();
    const bool mtpKind = kind == 3 || kind == 4 || kind == 7 || kind == 8;
    m_mediaPlayer10 = mtpKind && m_backend->Shell().IsMtpCapable();
}

qvplat::IBackend& CQvGlobals::Backend() { return *m_backend; }

int CQvGlobals::ZeroFill(void* p, std::size_t n) {
    if (p && n) std::memset(p, 0, n);
    return 0;
}
