// The package's INF as 2000/XP setup reads it, and the reader that checks it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "inf_reader.hpp"

namespace yox::package {
namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Inf PackageInf() {
    return ReadInf(ReadText(YOX_SOURCE_DIR "/package/yoxser.inf"));
}

// Every line of a section, as "key=field,field".
std::vector<std::string> Lines(const Inf& inf, const std::string& section) {
    std::vector<std::string> out;
    if (const InfSection* s = inf.Find(section)) {
        for (const InfLine& line : s->lines) {
            std::string text = line.key.empty() ? "" : line.key + "=";
            for (size_t i = 0; i < line.fields.size(); ++i) {
                text += (i ? "," : "") + line.fields[i];
            }
            out.push_back(text);
        }
    }
    return out;
}

TEST(PackageInf, SetupFindsEverythingItReferences) {
    const Inf inf = PackageInf();
    EXPECT_EQ(CheckInf(inf), std::vector<std::string>{});
    EXPECT_EQ(Lines(inf, "Version"),
              (std::vector<std::string>{"Signature=\"$Windows NT$\"", "Class=Ports",
                                        "ClassGuid={4D36E978-E325-11CE-BFC1-08002BE10318}",
                                        "Provider=%Provider%", "DriverVer=12/01/2026,2.0.2.4"}));
}

// Windows 2000 reads [Models], XP [Models.NTx86]: both take the same devices, the listed ones by
// vendor and product ID and any class-2 device by the compatible IDs the hub gives it.
TEST(PackageInf, BothModelSectionsMatchTheListedAndTheClassDevices) {
    const Inf inf = PackageInf();
    for (const char* section : {"Models", "Models.NTx86"}) {
        std::vector<std::string> ids;
        for (const InfLine& line : inf.Find(section)->lines) {
            EXPECT_EQ(line.fields[0], "Yoxser") << section;
            ids.push_back(line.fields[1]);
        }
        EXPECT_EQ(ids, (std::vector<std::string>{"USB\\VID_F0E1&PID_0C01", "USB\\VID_F0E1&PID_0D01",
                                                 "USB\\Class_02&SubClass_00", "USB\\Class_02"}))
            << section;
    }
}

TEST(PackageInf, DriverKeyHoldsTheDefaultsAndNoPortName) {
    const Inf inf = PackageInf();
    EXPECT_EQ(
        Lines(inf, "Yoxser.Driver.AddReg"),
        (std::vector<std::string>{
            "HKR,,DriverVersion,0x00000000,\"2.0.2.4X\"",
            "HKR,,YoxDriverRetriesOnError,0x00010001,6",
            "HKR,,YoxDriverMaxPipeXferSize,0x00010001,2048", "HKR,,YoxDriverL2Buffers,0x00010001,8",
            "HKR,,YoxDriverDebugMask,0x00010001,0", "HKR,,YoxDriverConfig,0x00010001,0",
            "HKR,,YoxDriverInTransfers,0x00010001,4", "HKR,,YoxDriverOutTransfers,0x00010001,4",
            "HKR,,EnumPropPages32,,\"MsPorts.dll,SerialPortPropPageProvider\""}));
    // The Ports class installer names the port; nothing here may fix it.
    for (const InfSection& section : inf.sections) {
        for (const InfLine& line : section.lines) {
            for (const std::string& field : line.fields) {
                EXPECT_NE(Lower(field), "portname") << "[" << section.name << "]";
            }
        }
    }
}

TEST(PackageInf, ServiceIsADemandStartKernelDriver) {
    const Inf inf = PackageInf();
    EXPECT_EQ(Lines(inf, "Yoxser.NT.Services"),
              std::vector<std::string>{"AddService=yoxser,0x00000002,Yoxser.Service"});
    EXPECT_EQ(Lines(inf, "Yoxser.Service"),
              (std::vector<std::string>{
                  "DisplayName=%Service.Desc%", "ServiceType=1", "StartType=3", "ErrorControl=1",
                  "ServiceBinary=%12%\\yoxser.sys", "AddReg=Yoxser.Service.AddReg"}));
    // No class installer of our own: the system's Ports class is the one that runs.
    EXPECT_EQ(inf.Find("ClassInstall32"), nullptr);
    EXPECT_EQ(inf.Find("ClassInstall"), nullptr);
}

// What the checker must catch, one fault at a time in an otherwise sound file.
TEST(InfReader, FindsEachFault) {
    const std::string sound =
        "[Version]\nSignature=\"$Windows NT$\"\n"
        "[Manufacturer]\n%M%=Models,NTx86\n"
        "[Models]\n%D%=Inst,USB\\VID_1&PID_2\n"
        "[Models.NTx86]\n%D%=Inst,USB\\VID_1&PID_2\n"
        "[Inst.NT]\nCopyFiles=Files\nAddReg=Reg ; the driver key\n"
        "[Inst.NT.Services]\nAddService=svc,2,Svc\n"
        "[Files]\na.sys\n[Reg]\nHKR,,A,0x10001,1\nHKR,,B,0x10001,\"x;y\"\n"
        "[Svc]\nServiceBinary=%12%\\a.sys\n"
        "[Strings]\nM=\"Maker\"\nD=\"Device\"\n";
    ASSERT_EQ(CheckInf(ReadInf(sound)), std::vector<std::string>{});

    struct Case {
        std::string from, to, finding;
    };
    const Case cases[] = {
        {"%M%=Models,NTx86", "%M%=Models,NTia64", "[Models.NTia64] is missing"},
        {"[Inst.NT.Services]", "[Other]", "[Inst.NT.Services] is missing"},
        {"AddService=svc,2,Svc", "AddService=svc,2,Nowhere", "[Nowhere] is missing"},
        {"AddReg=Reg", "AddReg=Reg,Gone", "[Gone] is missing"},
        {"D=\"Device\"", "E=\"Device\"", "%D% is not defined"},
        {"HKR,,B,", "HKR,,a,", "appears twice"},
        {"[Models.NTx86]\n%D%=Inst,USB\\VID_1&PID_2",
         "[Models.NTx86]\n%D%=Inst,USB\\VID_1&PID_2\n"
         "%D%=Inst,usb\\vid_1&pid_2",
         "appears twice"},
        {"ServiceBinary", "ServiceType=1\nservicebinary=x\nServiceBinary", "appears twice"},
        {"[Files]", "[Svc]\n[Files]", "section appears twice"},
        {"[Strings]\nM=\"Maker\"", "[Strings]\nM=\"Maker", "unbalanced quotes"},
        {"[Svc]", "[Svc", "bad section header"},
    };
    for (const Case& c : cases) {
        std::string text = sound;
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        const auto findings = CheckInf(ReadInf(text));
        bool found = false;
        for (const std::string& f : findings) {
            found = found || f.find(c.finding) != std::string::npos;
        }
        EXPECT_TRUE(found) << c.to << " gives: " << ::testing::PrintToString(findings);
    }
}

}  // namespace
}  // namespace yox::package
