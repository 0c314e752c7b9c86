/*
 * Checks how the global object's media player flag follows from the OS kind and the MTP capability
 * of the installed backend. A wrapper backend answers those two questions with chosen values and
 * passes the remaining services on to a null backend. For each case the test installs a new
 * wrapper and reads the flag straight afterwards, so SetBackend must have brought it up to date by
 * then. The global object outlives the test, which is why the null backend is put back at the end.
 */
#include <gtest/gtest.h>

#include "foundation/QvGlobals.h"

namespace {

// A shell that answers a chosen OS kind and MTP capability; everything else comes from the
// backend without devices.
class KindShell : public qvplat::IShell {
public:
    // Keeps only a reference to the wrapped shell, so that shell must outlive this object.
    KindShell(qvplat::IShell& base, int kind, bool mtp) : m_base(base), m_kind(kind), m_mtp(mtp) {}
    int GetOsKind() override { return m_kind; }
    bool IsMtpCapable() override { return m_mtp; }
    bool HasUpdatePrivilege() override { return m_base.HasUpdatePrivilege(); }
    int RegisterDeviceChange(std::function<void(qvplat::DeviceChange)> cb) override {
        return m_base.RegisterDeviceChange(std::move(cb));
    }
    void UnregisterDeviceChange(int id) override { m_base.UnregisterDeviceChange(id); }
    void NotifyMediaRemoved(char letter) override { m_base.NotifyMediaRemoved(letter); }
    void NotifyMediaInserted(char letter) override { m_base.NotifyMediaInserted(letter); }
    int SaveAndDisableAutomount() override { return m_base.SaveAndDisableAutomount(); }
    int RestoreAutomount() override { return m_base.RestoreAutomount(); }
    int AcquireInstanceLock(const std::string& name) override { return m_base.AcquireInstanceLock(name); }
    void ReleaseInstanceLock() override { m_base.ReleaseInstanceLock(); }
    int RaiseOtherInstance(const std::string& name) override { return m_base.RaiseOtherInstance(name); }
    void SetRaiseHandler(std::function<void()> handler) override { m_base.SetRaiseHandler(std::move(handler)); }
    std::string GetTempFolder() override { return m_base.GetTempFolder(); }
    std::string GetDriverRuleFolder() override { return m_base.GetDriverRuleFolder(); }
    std::string GetOsErrorText(int error) override { return m_base.GetOsErrorText(error); }

private:
    qvplat::IShell& m_base;
    int m_kind;
    bool m_mtp;
};

class KindBackend : public qvplat::IBackend {
public:
    // The shell wrapper is built from m_base->Shell(), so m_base has to be initialised first.
    KindBackend(int kind, bool mtp) : m_base(qvplat::CreateNullBackend()), m_shell(m_base->Shell(), kind, mtp) {}
    const char* Name() const override { return "test"; }
    qvplat::IStorage& Storage() override { return m_base->Storage(); }
    qvplat::IHid& Hid() override { return m_base->Hid(); }
    qvplat::IRecovery& Recovery() override { return m_base->Recovery(); }
    qvplat::IMtp& Mtp() override { return m_base->Mtp(); }
    qvplat::IShell& Shell() override { return m_shell; }
    qvplat::IClock& Clock() override { return m_base->Clock(); }

private:
    // Members are initialised in declaration order, whatever the initialiser list says: this one
    // must stay above m_shell. Destruction runs the other way, so the wrapper goes before the
    // backend it refers to.
    std::unique_ptr<qvplat::IBackend> m_base;
    KindShell m_shell;
};

TEST(QvGlobals, MtpSearchOnlyOnKindsThatHaveIt) {
    struct Case {
        int kind;
        bool mtpCapable;
        bool expected;
    };
    // Both conditions must hold: kinds 2 and 9 give false although the shell reports the
    // capability, and kinds 4 and 8 give false when it does not.
    const Case cases[] = {
        {2, true, false}, {3, true, true}, {4, true, true},   {7, true, true},
        {8, true, true},  {9, true, false}, {4, false, false}, {8, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        g_globals.SetBackend(std::make_unique<KindBackend>(c.kind, c.mtpCapable));
        EXPECT_EQ(g_globals.GetOsKind(), c.kind);
        EXPECT_EQ(g_globals.m_mediaPlayer10, c.expected);
    }
    g_globals.SetBackend(nullptr);  // back to the backend without devices
    // The wrapper calls itself "test", so the name "none" shows that it has really been replaced.
    EXPECT_STREQ(g_globals.Backend().Name(), "none");
}

}  // namespace
