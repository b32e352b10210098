// Writes the seed corpora of the fuzz targets into a folder (one subfolder per target): the
// device models' descriptors, the descriptor builder's malformed forms and every descriptor at
// bLength 0, 1, its minimum - 1 and its minimum; notification and data scripts; every
// device-control code against input and output lengths around each record's size; every
// registry value the driver reads, of each type at boundary lengths.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/control_codes.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/registry_values.hpp"
#include "sim/devices/bulk_diag_device.hpp"
#include "sim/devices/cdc_modem.hpp"
#include "sim/devices/descriptor_builder.hpp"
#include "yoxser/device_protocol.h"

namespace {

using namespace yox;
using devices::ConfigurationBuilder;
using devices::DescriptorBuilder;
using devices::DescriptorSet;
using fuzz::FuzzScript;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

class Corpus {
  public:
    Corpus(const fs::path& root, const std::string& target) : dir_(root / target) {
        fs::create_directories(dir_);
    }
    void Add(const std::string& name, const FuzzScript& script) {
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(script.Get().data()),
                   static_cast<std::streamsize>(script.Get().size()));
        ++count_;
    }
    size_t Count() const { return count_; }

  private:
    fs::path dir_;
    size_t count_ = 0;
};

FuzzScript DescriptorInput(const DescriptorSet& set, uint8_t world = 0, uint8_t ending = 0) {
    FuzzScript s;
    s.Byte(world).Byte(ending).Record(set.device);
    for (const Bytes& c : set.configurations) {
        s.Record(c);
    }
    return s;
}

// A CDC modem's configuration as separate descriptors, so that each can be cut on its own.
std::vector<Bytes> ModemDescriptors() {
    const DescriptorSet set = devices::CdcModem::BuildDescriptors({.mdlm_detail = true});
    std::vector<Bytes> out;
    const Bytes& c = set.configurations[0];
    for (size_t i = 0; i + 1 < c.size() && c[i] != 0; i += c[i]) {
        out.emplace_back(c.begin() + static_cast<std::ptrdiff_t>(i),
                         c.begin() + static_cast<std::ptrdiff_t>(i + c[i]));
    }
    return out;
}

Bytes Concatenate(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The parts as one configuration whose wTotalLength tells the truth about what follows.
Bytes Join(const std::vector<Bytes>& parts) {
    Bytes out = Concatenate(parts);
    out[2] = static_cast<uint8_t>(out.size());
    out[3] = static_cast<uint8_t>(out.size() >> 8);
    return out;
}

void DescriptorSeeds(Corpus& corpus) {
    for (bool high : {false, true}) {
        const devices::Speed speed = high ? devices::Speed::kHigh : devices::Speed::kFull;
        const uint8_t world = high ? 1 : 0;
        corpus.Add(std::string("modem-") + (high ? "high" : "full"),
                   DescriptorInput(devices::CdcModem::BuildDescriptors({.speed = speed}), world));
        corpus.Add(
            std::string("diag-") + (high ? "high" : "full"),
            DescriptorInput(devices::BulkDiagDevice::BuildDescriptors({.speed = speed}), world, 1));
    }
    corpus.Add("modem-acm-frames",
               DescriptorInput(devices::CdcModem::BuildDescriptors({.mdlm = false}), 2, 1));
    corpus.Add("modem-detail",
               DescriptorInput(devices::CdcModem::BuildDescriptors({.mdlm_detail = true}), 3));

    const auto pair = [](uint8_t value) {
        return ConfigurationBuilder(value).Interface(0, 0xFF).BulkIn(1, 64).BulkOut(2, 64);
    };
    const std::pair<const char*, ConfigurationBuilder> malformed[] = {
        {"length-0", pair(1).Raw({0, 0x24, 0x13}).BulkIn(3, 64)},
        {"length-1-at-end", pair(1).Raw({1})},
        {"past-total", pair(1).Raw({0x20, 0x24, 0x13, 1, 1, 1})},
        {"total-5", pair(1).DeclareTotalLength(5)},
        {"total-20", pair(1).DeclareTotalLength(20)},
        {"total-100", pair(1).DeclareTotalLength(100)},
        {"truncated-20", pair(1).TruncateTo(20)},
        {"no-interface", pair(1).DeclareInterfaces(0)},
        {"missing-interface", pair(1).DeclareInterfaces(2)},
        {"endpoints-3", pair(1).DeclareEndpoints(3)},
        {"endpoints-255", pair(1).DeclareEndpoints(255)},
        {"config-in-config", pair(1).Raw({9, 2, 9, 0, 1, 1, 0, 0x80, 50})},
        {"interface-8", ConfigurationBuilder(1).Interface(8, 0xFF).BulkIn(1, 64).BulkOut(2, 64)},
        {"bulk-packet-0", ConfigurationBuilder(1).Interface(0, 0xFF).BulkIn(1, 0).BulkOut(2, 64)},
        {"bulk-packet-mult",
         ConfigurationBuilder(1).Interface(0, 0xFF).BulkIn(1, 64).BulkOut(2, 0x1800)},
        {"interrupt-out", pair(1).Endpoint(0x03, 3, 16, 1)},
        {"interrupt-packet-0", pair(1).InterruptIn(3, 0, 1)},
        {"mdlm-short-last", pair(1).Functional({YOX_CDC_FD_MDLM, 0x00, 0x01})},
        {"detail-short", pair(1).Mdlm().Functional({YOX_CDC_FD_MDLM_DETAIL, 0x00})},
    };
    for (const auto& [name, config] : malformed) {
        corpus.Add(std::string("malformed-") + name,
                   DescriptorInput(DescriptorBuilder().DeviceClass(2).Add(config).Build()));
        corpus.Add(std::string("malformed-then-good-") + name,
                   DescriptorInput(DescriptorBuilder().Add(config).Add(pair(2)).Build(), 2, 1));
    }
    corpus.Add("configurations-declared-9",
               DescriptorInput(DescriptorBuilder().Add(pair(1)).DeclareConfigurations(9).Build()));
    corpus.Add("configurations-declared-0",
               DescriptorInput(DescriptorBuilder().Add(pair(1)).DeclareConfigurations(0).Build()));

    // Every descriptor of the modem's configuration at bLength 0, 1, its minimum - 1 and its
    // minimum, in place and moved to the end of the configuration.
    const std::vector<Bytes> parts = ModemDescriptors();
    const DescriptorSet modem = devices::CdcModem::BuildDescriptors({.mdlm_detail = true});
    for (size_t i = 0; i < parts.size(); ++i) {
        const size_t full = parts[i].size();
        for (size_t length : {size_t{0}, size_t{1}, full - 1, full}) {
            Bytes cut(parts[i].begin(),
                      parts[i].begin() + static_cast<std::ptrdiff_t>(std::max<size_t>(length, 2)));
            cut[0] = static_cast<uint8_t>(length);
            for (bool last : {false, true}) {
                // The configuration descriptor itself stays first, its wTotalLength as cut.
                if (i == 0 && last) {
                    continue;
                }
                std::vector<Bytes> edited = parts;
                edited.erase(edited.begin() + static_cast<std::ptrdiff_t>(i));
                edited.insert(last ? edited.end() : edited.begin() + static_cast<std::ptrdiff_t>(i),
                              cut);
                DescriptorSet set = modem;
                set.configurations = {i == 0 ? Concatenate(edited) : Join(edited)};
                corpus.Add("cut-" + std::to_string(i) + "-type-" + std::to_string(parts[i][1]) +
                               "-length-" + std::to_string(length) + (last ? "-last" : ""),
                           DescriptorInput(set, static_cast<uint8_t>(i & 3)));
            }
        }
    }
    for (size_t length : {0, 1, 17, 18}) {
        DescriptorSet set = modem;
        set.device.resize(std::max<size_t>(length, 2));
        set.device[0] = static_cast<uint8_t>(length);
        corpus.Add("device-length-" + std::to_string(length), DescriptorInput(set));
    }
}

void TrafficSeeds(Corpus& corpus) {
    // Steps: 0 bulk chunk, 1 big bulk chunk, 2 notification, 3/4 fault, 5 settle, 6 read,
    // 7 write, 8 wait, 9 purge, 10 timeouts, 11 cancel, 12 close, 13 surprise removal.
    const auto notification = [](uint16_t bitmap, uint8_t length) {
        Bytes n = {YOX_CDC_NOTIFICATION_REQTYPE, YOX_CDC_NOTIFY_SERIAL_STATE,      0, 0, 0, 0, 2, 0,
                   static_cast<uint8_t>(bitmap), static_cast<uint8_t>(bitmap >> 8)};
        n.resize(length);
        return n;
    };
    for (uint8_t length = 0; length <= 16; ++length) {
        FuzzScript s;
        const Bytes n = notification(0x007F, length);
        s.Byte(0).Byte(2).Byte(length).Bytes(n).Byte(5).Byte(20);
        corpus.Add("notification-" + std::to_string(length), s);
    }
    {
        FuzzScript s;
        s.Byte(0);
        for (uint16_t bit = 1; bit != 0; bit = static_cast<uint16_t>(bit << 1)) {
            const Bytes n = notification(bit, 10);
            s.Byte(2).Byte(10).Bytes(n).Byte(5).Byte(12);
        }
        corpus.Add("notification-every-bit", s);
    }
    const Bytes hello = {'O', 'K', '\r', '\n'};
    for (uint8_t world : {0, 1, 2, 3}) {
        FuzzScript s;
        s.Byte(world);
        s.Byte(0).Byte(4).Bytes(hello).Byte(0).Byte(0).Byte(5).Byte(5);  // data, zero-length
        s.Byte(3).Byte(0).Byte(0).Byte(0).Byte(0).Byte(0);               // stall the bulk-in
        s.Byte(1).Byte('x').Word(4096).Byte(5).Byte(30);                 // a long burst
        s.Byte(6).Word(100).Byte(7).Byte(4).Bytes(hello).Byte(9).Byte(0x0F);
        s.Byte(5).Byte(50).Byte(12);
        corpus.Add("data-stall-purge-close-" + std::to_string(world), s);
    }
    {
        FuzzScript s;
        s.Byte(0).Byte(10).Byte(1).Byte(5).Byte(1).Word(50).Byte(1).Word(50);  // timeouts
        s.Byte(0).Byte(3).Bytes(Bytes{'a', 'b', 'c'}).Byte(4).Byte(1).Byte(2).Byte(3).Byte(0);
        s.Byte(2).Byte(10).Bytes(notification(0x0003, 10)).Byte(5).Byte(100).Byte(11).Byte(13);
        corpus.Add("timeouts-faults-cancel-unplug", s);
    }
    for (uint8_t kind = 0; kind < 7; ++kind) {
        FuzzScript s;
        s.Byte(kind & 3).Byte(4).Byte(kind % 2).Byte(kind).Byte(3).Byte(10).Byte(2);
        s.Byte(0).Byte(8).Bytes(Bytes(8, 'z')).Byte(8).Word(0x01FF).Byte(5).Byte(40);
        corpus.Add("fault-kind-" + std::to_string(kind), s);
    }
}

Bytes InputPattern(size_t n) {
    Bytes b(n, 0x01);
    const uint8_t baud[] = {0x80, 0x25, 0, 0};  // 9600
    for (size_t i = 0; i < n && i < 4; ++i) {
        b[i] = baud[i];
    }
    return b;
}

void DeviceControlSeeds(Corpus& corpus) {
    std::vector<std::pair<std::string, uint8_t>> selectors;
    for (uint8_t f = 1; f <= 39; ++f) {
        selectors.emplace_back("serial-" + std::to_string(f), f);
    }
    for (uint8_t f = 0; f <= 4; ++f) {
        selectors.emplace_back("serenum-" + std::to_string(f),
                               static_cast<uint8_t>(fuzz::kSerenumBase + f));
    }
    for (size_t k = 0; k < std::size(fuzz::kOwnCodes); ++k) {
        selectors.emplace_back("own-" + std::to_string(k),
                               static_cast<uint8_t>(fuzz::kDriverCodes + k));
    }
    constexpr uint16_t kSpan = 36;
    for (const auto& [name, selector] : selectors) {
        for (uint16_t from : {uint16_t{0}, kSpan}) {
            FuzzScript out_sweep;
            FuzzScript in_sweep;
            out_sweep.Byte(0);
            in_sweep.Byte(1);
            for (uint16_t n = from; n < from + kSpan; ++n) {
                out_sweep.Byte(selector).Record(InputPattern(4)).Word(n).Byte(5);
                in_sweep.Byte(selector).Record(InputPattern(n)).Word(64).Byte(5);
            }
            corpus.Add(name + "-out-" + std::to_string(from), out_sweep);
            corpus.Add(name + "-in-" + std::to_string(from), in_sweep);
        }
    }
}

void RegistrySeeds(Corpus& corpus) {
    const auto dword = [](uint32_t v) {
        return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    };
    const auto text = [](std::u16string_view s, bool terminated) {
        Bytes b;
        for (char16_t c : s) {
            b.push_back(static_cast<uint8_t>(c));
            b.push_back(static_cast<uint8_t>(c >> 8));
        }
        if (terminated) {
            b.push_back(0);
            b.push_back(0);
        }
        return b;
    };
    corpus.Add("defaults", FuzzScript().Byte(0).Byte(0));
    corpus.Add("no-keys", FuzzScript().Byte(0).Byte(3));
    corpus.Add("no-port-name-no-version", FuzzScript().Byte(0).Byte(12));
    for (size_t v = 0; v < std::size(fuzz::kReadValues); ++v) {
        const std::string name(fuzz::kReadValues[v].name.begin(), fuzz::kReadValues[v].name.end());
        const std::pair<std::string, std::pair<uint8_t, Bytes>> forms[] = {
            {"dword-0", {4, dword(0)}},
            {"dword-1", {4, dword(1)}},
            {"dword-max", {4, dword(0xFFFFFFFF)}},
            {"dword-big", {4, dword(0x10000)}},
            {"dword-short", {4, Bytes{1, 2, 3}}},
            {"dword-long", {4, Bytes{1, 2, 3, 4, 5}}},
            {"dword-empty", {4, Bytes{}}},
            {"binary-4", {3, dword(64)}},
            {"sz", {1, text(u"COM7", true)}},
            {"sz-unterminated", {1, text(u"COM7", false)}},
            {"sz-odd", {1, Bytes{'C', 0, 'O'}}},
            {"sz-empty", {1, Bytes{}}},
            {"sz-long", {1, text(std::u16string(200, u'9'), true)}},
            {"multi-sz", {7, text(u"COM1", true)}},
        };
        for (const auto& [form, value] : forms) {
            FuzzScript s;
            s.Byte(static_cast<uint8_t>(v % 4)).Byte(0);
            s.Byte(static_cast<uint8_t>(v)).Byte(value.first).Record(value.second);
            std::string file = name;
            file += "-";
            file += form;
            corpus.Add(file, s);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const fs::path root(argv[1]);
    const std::pair<const char*, void (*)(Corpus&)> targets[] = {
        {"descriptors", DescriptorSeeds},
        {"traffic", TrafficSeeds},
        {"device_control", DeviceControlSeeds},
        {"registry", RegistrySeeds},
    };
    for (const auto& [target, seeds] : targets) {
        Corpus corpus(root, target);
        seeds(corpus);
        std::printf("%s: %zu seeds\n", target, corpus.Count());
    }
    return 0;
}
