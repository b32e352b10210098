// Every registry value the driver reads, by key, for the registry target and its seeds.
#pragma once

#include <cstdint>
#include <string_view>

namespace yox::fuzz {

enum class ValueKey : uint8_t { kDevice, kDriver, kService };

struct ReadValue {
    ValueKey key;
    std::u16string_view name;
};

inline constexpr ReadValue kReadValues[] = {
    {ValueKey::kDevice, u"PortName"},
    {ValueKey::kDriver, u"DriverVersion"},
    {ValueKey::kDriver, u"YoxDriverRetriesOnError"},
    {ValueKey::kDriver, u"YoxDriverMaxPipeXferSize"},
    {ValueKey::kDriver, u"YoxDriverL2Buffers"},
    {ValueKey::kDriver, u"YoxDriverDebugMask"},
    {ValueKey::kDriver, u"YoxDriverConfig"},
    {ValueKey::kDriver, u"YoxDriverInTransfers"},
    {ValueKey::kDriver, u"YoxDriverOutTransfers"},
    {ValueKey::kService, u"YoxDriverResident"},
};

// The value types an input names with one byte; the rest of the range is taken as it is.
inline constexpr uint32_t kValueTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 11};

}  // namespace yox::fuzz
