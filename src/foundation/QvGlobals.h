// The program-wide object that forwards operating-system calls to the active backend and
// holds the OS classification several parts consult.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/QvBase.h"
#include "platform/QvPlatform.h"

class CQvGlobals : public CQvBase {
public:
    CQvGlobals();
    ~CQvGlobals() override;

    // OS kind: 2, 3, 4, 7, 8 or 9, as the backend's shell answers (Linux: 4).
    int GetOsKind();

    // Installs the backend (once at start; tests install the simulated computer). Takes
    // ownership; the previous backend is destroyed. m_mediaPlayer10 follows the backend.
    void SetBackend(std::unique_ptr<qvplat::IBackend> backend);
    qvplat::IBackend& Backend();

    // The store of bound resources (not owned; installed by the resource layer or a test).
    void SetResourceStore(qvplat::IResourceStore* store) { m_resourceStore = store; }
    qvplat::IResourceStore* ResourceStore() const { return m_resourceStore; }

    qvplat::IStorage& Storage() { return Backend().Storage(); }
    qvplat::IHid& Hid() { return Backend().Hid(); }
    qvplat::IRecovery& Recovery() { return Backend().Recovery(); }
    qvplat::IMtp& Mtp() { return Backend().Mtp(); }
    qvplat::IShell& Shell() { return Backend().Shell(); }
    qvplat::IClock& Clock() { return Backend().Clock(); }

    // Zero-fill helper; returns 0.
    static int ZeroFill(void* p, std::size_t n);

    // TRUE when MTP devices can be searched (the backend's MTP-capable flag).
    bool m_mediaPlayer10 = false;

private:
    std::unique_ptr<qvplat::IBackend> m_backend;
    qvplat::IResourceStore* m_resourceStore = nullptr;
};

extern CQvGlobals g_globals;

// The ROM id override for the whole program ("romid n" on the command line); -1 when not given.
extern std::atomic<int> g_romIdOverride;
