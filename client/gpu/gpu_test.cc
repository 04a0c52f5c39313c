/*
 * Checks GPU detection, classification and the choice of engine against a GPURig, which stands in
 * for nvidia-smi, the kernel's card entries and pci.ids. The table tests call the deciding
 * functions directly, while the detection tests set up a machine on the rig and pass `rig.tools`
 * to the code. Expected classes and engines come from the built-in manifest, so a change to its
 * builds or classes can require new expectations here. The manifest in force is shared by the
 * whole process, and the test that replaces it puts the built-in one back.
 */
#include "client/gpu/gpu.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "client/test_support/gpu_rig.h"

namespace client {
namespace {

using testing::GPURig;

// A 24 GiB NVIDIA card. A driver of 0 stands for a card that came without one, and an empty `cc`
// for an unknown compute capability.
GPU nvidia(std::string cc, int driver, std::string name = "NVIDIA GeForce RTX 3090") {
  return GPU{.Name = std::move(name), .Vendor = "nvidia", .VRAMGiB = 24, .CC = std::move(cc), .Driver = driver};
}

// Each case passes the OS as an argument, so the Windows rules are checked on Linux too. Driver
// 560 shows the difference: too old for the Linux CUDA build, enough for the Windows one.
TEST(EngineClass, FirstUsableBuildOfEveryNvidiaCardDecides) {
  struct Case {
    const char* what;
    std::vector<GPU> gpus;
    std::string os;
    std::string driverText;
    std::string want;
  };
  const GPU intel{.Name = "Intel Arc A770", .Vendor = "intel", .VRAMGiB = 16};
  const std::vector<Case> cases = {
      {"ampere, driver 570", {nvidia("8.6", 570)}, "linux", "", "cuda"},
      {"ampere, driver 560: the Linux build needs 570", {nvidia("8.6", 560)}, "linux", "", "vulkan"},
      {"ampere, driver 560 on Windows", {nvidia("8.6", 560)}, "windows", "", "cuda"},
      {"ampere, driver 470 on Windows", {nvidia("8.6", 470)}, "windows", "", "vulkan"},
      {"blackwell, driver 570", {nvidia("12.0", 570, "NVIDIA GeForce RTX 5090")}, "linux", "", "cuda"},
      {"blackwell on Windows", {nvidia("12.0", 570, "NVIDIA GeForce RTX 5090")}, "windows", "", "vulkan"},
      {"legacy", {nvidia("5.0", 570, "NVIDIA GeForce GTX 750 Ti")}, "linux", "", "vulkan"},
      {"second card vulkan", {nvidia("8.6", 570), nvidia("5.0", 570, "NVIDIA GeForce GTX 750 Ti")}, "linux", "", "vulkan"},
      {"driver from the fallback text", {nvidia("8.6", 0)}, "linux", " 570.86.15\n", "cuda"},
      {"no driver at all", {nvidia("8.6", 0)}, "linux", "", "vulkan"},
      {"only other vendors", {intel}, "linux", "", "vulkan"},
      {"intel beside a cuda card", {intel, nvidia("8.9", 570, "NVIDIA GeForce RTX 4090")}, "linux", "", "cuda"},
  };
  // `what` is printed on failure, since the loop gives every case the same source line.
  for (const Case& c : cases) EXPECT_EQ(nvidiaOrVulkan(c.gpus, c.os, c.driverText), c.want) << c.what;
  // No GPU gives an empty engine, unlike a list without NVIDIA cards, which gives "vulkan".
  EXPECT_EQ(engineFor({}), "");
}

TEST(EngineClass, AsksForTheDriverOnlyForCardsWithout) {
  GPURig rig(NVIDIA_SMI_STANDIN);
  rig.Machine(R"({"gpus": [{"name": "NVIDIA GeForce RTX 3090", "driver": "570.86.15"}]})");
  EXPECT_EQ(engineFor({nvidia("8.6", 0)}, rig.tools), "cuda");
  EXPECT_EQ(rig.Calls(), 1);
  EXPECT_EQ(engineFor({nvidia("8.6", 570)}, rig.tools), "cuda");
  EXPECT_EQ(rig.Calls(), 1);
}

TEST(NvidiaCards, FieldListsInOrder) {
  GPURig rig(NVIDIA_SMI_STANDIN);
  rig.Machine(R"({"gpus": [{"name": "NVIDIA GeForce RTX 3090", "memory_mib": 24576, "compute_cap": "8.6",
                            "driver": "570.86.15"}]})");
  std::vector<GPU> gpus = nvidiaCards(rig.tools);
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].Name, "NVIDIA GeForce RTX 3090");
  EXPECT_EQ(gpus[0].Vendor, "nvidia");
  // 24576 MiB / 1024 is exactly 24, so comparing doubles for equality is sound here.
  EXPECT_EQ(gpus[0].VRAMGiB, 24);
  EXPECT_EQ(gpus[0].CC, "8.6");
  EXPECT_EQ(gpus[0].Driver, 570);

  // An older tool knows no compute capability: the second list answers, and the class
  // comes from the card's name.
  rig.Machine(R"({"old_driver": true, "gpus": [{"name": "NVIDIA GeForce RTX 3090", "memory_mib": 24576,
                                                "driver": "550.54.15"}]})");
  gpus = nvidiaCards(rig.tools);
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].CC, "");
  EXPECT_EQ(gpus[0].Driver, 550);
  // With no compute capability, the "RTX 3090" in the name has to lead to the class.
  EXPECT_EQ(gpus[0].describe().Class, "nvidia-ampere");

  rig.Machine(R"({"fail": true, "gpus": [{"name": "NVIDIA GeForce RTX 3090"}]})");
  // A failing tool and an absent one look the same to the caller: an empty list.
  EXPECT_TRUE(nvidiaCards(rig.tools).empty());
  rig.NoSMI();
  EXPECT_TRUE(nvidiaCards(rig.tools).empty());
}

// The layout matters: vendors start at the margin, devices after one tab, subsystems after two.
// The Founders Edition line sits below device 2204 to show that a subsystem does not replace the
// device's name.
constexpr const char* kPCIIDs =
    "# pci.ids excerpt\n"
    "1234  Technical Corp.\n"
    "\t1111  QEMU Virtual Video Controller\n"
    "10de  NVIDIA Corporation\n"
    "\t2204  GA102 [GeForce RTX 3090]\n"
    "\t\t10de 147d  GA102 [GeForce RTX 3090 Founders Edition]\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n"
    "8086  Intel Corporation\n"
    "\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]\n";

// Five controllers go in and four come out, because the QEMU adapter is dropped. Card numbers 10
// and 11 check numeric order: sorted as text, "card10" would come before "card2" and the AMD card
// would take the NVIDIA card's place at index 1.
TEST(DetectGPUs, KernelControllersWithoutNvidiaSMI) {
  GPURig rig(NVIDIA_SMI_STANDIN);
  rig.NoSMI();
  rig.PCIIDs(kPCIIDs);
  rig.Card(0, "8086", "46a6");
  rig.Card(1, "1234", "1111");  // the QEMU adapter of a virtual machine
  rig.Card(2, "10de", "2204");
  // 24 GiB in bytes. The LL suffix is needed because the shift would overflow a 32-bit int.
  rig.Card(10, "1002", "744c", 24LL << 30);
  // An ID that the excerpt does not list, for the "PCI vvvv:dddd" name and the vendor "other".
  rig.Card(11, "abcd", "0001");

  std::vector<GPU> gpus = detectGPUs(rig.tools);
  ASSERT_EQ(gpus.size(), 4u);
  EXPECT_EQ(gpus[0].Name, "Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics]");
  EXPECT_EQ(gpus[0].Vendor, "intel");
  // No memory was given for this card, and 0 means that the driver does not say.
  EXPECT_EQ(gpus[0].VRAMGiB, 0);
  // An Intel adapter listed first does not hide the NVIDIA card.
  EXPECT_EQ(gpus[1].Name, "NVIDIA Corporation GA102 [GeForce RTX 3090]");
  EXPECT_EQ(gpus[1].Vendor, "nvidia");
  EXPECT_EQ(gpus[2].Vendor, "amd");
  EXPECT_EQ(gpus[2].VRAMGiB, 24);
  EXPECT_EQ(gpus[3].Name, "PCI abcd:0001");
  EXPECT_EQ(gpus[3].Vendor, "other");

  // Without pci.ids the names are the IDs, and the vendor still comes from its ID.
  rig.PCIIDs("");
  gpus = detectGPUs(rig.tools);
  // Still four: the virtual adapter is recognised without its name.
  ASSERT_EQ(gpus.size(), 4u);
  EXPECT_EQ(gpus[1].Name, "PCI 10de:2204");
  EXPECT_EQ(gpus[1].Vendor, "nvidia");
}

// Both sources see the same NVIDIA card. It must appear once, with the details from nvidia-smi,
// and ahead of the Intel adapter although that one is card 0.
TEST(DetectGPUs, NvidiaSMICardsStandForTheNvidiaControllers) {
  GPURig rig(NVIDIA_SMI_STANDIN);
  rig.Machine(R"({"gpus": [{"name": "NVIDIA GeForce RTX 3090", "memory_mib": 24576, "compute_cap": "8.6",
                            "driver": "570.86.15"}]})");
  rig.Card(0, "8086", "46a6");
  rig.Card(1, "10de", "2204");
  std::vector<GPU> gpus = detectGPUs(rig.tools);
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].Name, "NVIDIA GeForce RTX 3090");
  EXPECT_EQ(gpus[0].CC, "8.6");
  EXPECT_EQ(gpus[1].Name, "PCI 8086:46a6");
  EXPECT_EQ(engineFor(gpus, rig.tools), "cuda");
}

// Covers names that lack the vendor's own word, such as "some rtx card" and "Arc A380", and names
// that must fall through to "other".
TEST(VendorOf, Names) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NVIDIA GeForce RTX 4090", "nvidia"}, {"some rtx card", "nvidia"},     {"Quadro P4000", "nvidia"},
      {"AMD Radeon RX 7900 XTX", "amd"},     {"ATI Rage", "amd"},             {"Intel(R) Arc(TM) A770", "intel"},
      {"Arc A380", "intel"},                 {"Apple M2 Max", "apple"},       {"Matrox G200eR2", "other"},
      {"Corporate card", "other"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(vendorOf(name), want) << name;
}

TEST(Describe, ClassAndRolesFromTheManifestInForce) {
  GPU g = nvidia("8.6", 570).describe();
  EXPECT_EQ(g.Class, "nvidia-ampere");
  std::vector<std::string> roles;
  for (const RoleView& r : g.Roles) roles.push_back(r.Role);
  // The order is part of the check, because the assertions below pick roles by index: 0 is "chat",
  // 5 is "tts".
  EXPECT_EQ(roles, (std::vector<std::string>{"chat", "embedding", "image", "video", "asr", "tts"}));
  EXPECT_EQ(g.Roles[0].State, "ok");
  EXPECT_TRUE(g.Roles[0].Allowed);
  EXPECT_FALSE(g.Roles[5].Allowed);
  EXPECT_EQ(g.Roles[5].Reason, "this kind of device does not run it");

  nlohmann::ordered_json j = ToJSON(g);
  EXPECT_EQ(j["vram_gib"], 24);
  // An allowed role without a reason has no "reason" key.
  EXPECT_EQ(j["roles"][0].dump(), R"({"role":"chat","state":"ok","allowed":true})");
  // Zero and empty fields are left out, so only the name and vendor remain.
  EXPECT_EQ(base::json::Canonical(ToJSON(GPU{.Name = "x", .Vendor = "other"})), R"({"name":"x","vendor":"other"})");

  // A registry's classes replace the built-in ones; one without classes changes nothing.
  fit::Manifest reg = fit::DefaultManifest();
  // Erases by position, so this depends on "nvidia-ampere" being the fifth class of the built-in
  // manifest. The check for "generic-nvidia" below fails if the order changes.
  reg.Classes.erase(reg.Classes.begin() + 4);  // no "nvidia-ampere"
  useClasses(fit::Manifest{});
  EXPECT_EQ(nvidia("8.6", 570).describe().Class, "nvidia-ampere");
  useClasses(reg);
  EXPECT_EQ(nvidia("8.6", 570).describe().Class, "generic-nvidia");
  EXPECT_EQ(currentClasses().Classes.size(), reg.Classes.size());
  // Restores the built-in classes for tests that run later in this process. The checks above are
  // EXPECTs, which do not leave the test early, so a failed one still gets here.
  useClasses(fit::DefaultManifest());
}

TEST(Probe, PlusVForm) {
  GPU g{.Name = "Intel Arc A770", .Vendor = "intel", .VRAMGiB = 15.5};
  EXPECT_EQ(plusV(g), "{Name:Intel Arc A770 Vendor:intel VRAMGiB:15.5 CC: Driver:0 Class: Roles:[]}");
  g.Roles = {{.Role = "chat", .State = "derived", .Allowed = true}, {.Role = "tts", .State = "no", .Reason = "r"}};
  EXPECT_EQ(plusV(g), "{Name:Intel Arc A770 Vendor:intel VRAMGiB:15.5 CC: Driver:0 Class: Roles:[{Role:chat "
                      "State:derived Allowed:true Reason:} {Role:tts State:no Allowed:false Reason:r}]}");
}

}  // namespace
}  // namespace client
