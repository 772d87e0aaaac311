// Token administration through pkcs11-tool on the card rig: the test
// application on the rig's iso7816 card (user PIN 81, security officer's
// PIN 82) is cleared by --init-token (its clearing guarded by the officer's
// PIN, the new label written into its information object, the user PIN
// blocked, also by PyKCS11); --change-pin, NSS's modutil -changepw and
// PyKCS11's setPin change the user PIN; --init-pin and PyKCS11's initPin
// set it again after the clearing. One service for all the runs.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ClientRigSupport.h"
#include "TokenRigSupport.h"

namespace
{

using namespace p11rig;

const std::string kSoPin = "87654321";
const std::string kOldLabel = "Rig Application";

class AdminRig : public ClientRig
{
protected:
    // The card checks the old PIN of a change; anyone may ask for one.
    void SetUp() override { start("pins=50494E:81:3,534F:82:3:so\npinrules.50494E=04:always;01:always\n"); }

    // A PyKCS11 script over the module's first slot with a token.
    std::string python(const std::string &body, int *status)
    {
        const std::string script = work_.path() + "/admin.py";
        std::ofstream(script, std::ios::trunc) << "import sys\nimport PyKCS11\nlib = PyKCS11.PyKCS11Lib()\n"
                                                  "lib.load(sys.argv[1])\n"
                                                  "slot = lib.getSlotList(tokenPresent=True)[0]\n"
                                               << body;
        return run("timeout 60 env " + prefix_ + "/usr/bin/python3 '" + script + "' '" + kModule + "'", status);
    }
};

TEST_F(AdminRig, Pkcs11ToolChangesPinsAndInitialisesTheToken)
{
    int status = -1;
    std::string out = tool("--login --pin 1234 --change-pin --new-pin 1357", &status);
    EXPECT_EQ(status, 0) << out;
    out = tool("--login --pin 1357 --generate-random 4", &status);
    EXPECT_EQ(status, 0) << out;
    // Without a login the change runs in a read/write public session and
    // changes the user PIN.
    out = tool("--change-pin --pin 1357 --new-pin 9753", &status);
    EXPECT_EQ(status, 0) << out;
    out = tool("--login --pin 9753 --generate-random 4", &status);
    EXPECT_EQ(status, 0) << out;

    // The card again, now with the officer's PIN guarding the clearing
    // (access bit 0x08) and the setting of the user PIN (0x10: the card's
    // RESET RETRY COUNTER wants the officer verified, and the service puts
    // the officer's PIN back on the card only for what a rule names), and
    // an information object that takes the label.
    const std::string application = application_;
    qvtest::rig("rig-card.sh' --reader 0 remove", true);
    for (int i = 0; i < 200 && hasPath(application); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(hasPath(application));
    configure("detection_application",
              "card=" + kTestAid +
                  "\npins=50494E:81:3,534F:82:3:so\npinrules.50494E=04:always;01:always;10:534F\n"
                  "rules=08:534F\nobjects=5100\ninfo.version=1\ninfo.label=" +
                  kOldLabel + "\n");
    ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true), 0);
    for (int i = 0; i < 200 && !hasPath(application); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(hasPath(application));
    const std::string before = tool("-T", &status);
    ASSERT_EQ(status, 0) << before;
    EXPECT_EQ(firstLabel(before), kOldLabel) << before;

    // NSS changes the user PIN of the token it finds by its label, PyKCS11
    // changes it once more in a user session.
    if (!run("command -v modutil", &status).empty()) {
        const std::string db = "sql:" + work_.path() + "/nss";
        fs::create_directories(work_.path() + "/nss");
        std::ofstream(work_.path() + "/old.txt") << "1234\n";
        std::ofstream(work_.path() + "/new.txt") << "2580\n";
        out = run("timeout 60 modutil -create -force -dbdir " + db, &status);
        ASSERT_EQ(status, 0) << out;
        out =
            run("timeout 60 env " + prefix_ + "modutil -dbdir " + db + " -add tarvo -libfile '" + kModule + "' -force",
                &status);
        EXPECT_EQ(status, 0) << out;
        out = run("timeout 60 env " + prefix_ + "modutil -dbdir " + db + " -changepw '" + kOldLabel + "' -pwfile '" +
                      work_.path() + "/old.txt' -newpwfile '" + work_.path() + "/new.txt' -force",
                  &status);
        EXPECT_EQ(status, 0) << out;
        out = tool("--login --pin 2580 --generate-random 4", &status);
        EXPECT_EQ(status, 0) << out;
    } else {
        std::printf("modutil missing (libnss3-tools): NSS's PIN change skipped\n");
        tool("--login --pin 1234 --change-pin --new-pin 2580", &status);
    }
    out = python("rw = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)\n"
                 "rw.login('2580')\nrw.setPin('2580', '3690')\nrw.logout()\nrw.login('3690')\nprint('set')\n",
                 &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("set\n"), std::string::npos) << out;

    // A wrong SO PIN leaves the application as it was.
    out = tool("--init-token --label 'Admin Rig' --so-pin 11112222", &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("CKR_PIN_INCORRECT"), std::string::npos) << out;
    out = tool("-T", &status);
    EXPECT_EQ(firstLabel(out), firstLabel(before)) << out;
    EXPECT_EQ(out.find("user PIN locked"), std::string::npos) << out;

    out = tool("--init-token --label 'Admin Rig' --so-pin " + kSoPin, &status);
    ASSERT_EQ(status, 0) << out;
    out = tool("-T", &status);
    EXPECT_EQ(firstLabel(out), "Admin Rig") << out;
    // The clearing blocked the user PIN.
    EXPECT_NE(out.find("user PIN locked"), std::string::npos) << out;
    out = tool("--login --pin 3690 --generate-random 4", &status);
    EXPECT_NE(status, 0) << out;
    // PyKCS11 initialises it again under another label. PyKCS11 hands the
    // label on as given, so the script pads it to the 32 bytes the module
    // reads.
    out = python("lib.initToken(slot, '" + kSoPin + "', 'From PyKCS11'.ljust(32))\nprint('initialised')\n", &status);
    EXPECT_EQ(status, 0) << out;
    out = tool("-T", &status);
    EXPECT_EQ(firstLabel(out), "From PyKCS11") << out;

    // The officer sets the user PIN the clearing blocked; the user logs in
    // with it.
    out = tool("--login --login-type so --so-pin " + kSoPin + " --init-pin --pin 4826", &status);
    EXPECT_EQ(status, 0) << out;
    out = tool("-T", &status);
    EXPECT_EQ(out.find("user PIN locked"), std::string::npos) << out;
    EXPECT_NE(out.find("PIN initialized"), std::string::npos) << out;
    out = tool("--login --pin 4826 --generate-random 4", &status);
    EXPECT_EQ(status, 0) << out;
    // PyKCS11's initPin from the officer's read/write session sets it again.
    out =
        python("so = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)\n"
               "so.login('" +
                   kSoPin + "', PyKCS11.CKU_SO)\nso.initPin('5937')\nso.logout()\nso.login('5937')\nprint('pin set')\n",
               &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("pin set\n"), std::string::npos) << out;
    out = tool("--login --pin 4826 --generate-random 4", &status);
    EXPECT_NE(status, 0) << out;
}

} // namespace
