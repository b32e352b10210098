#include "tools/yoxsim/options.hpp"

namespace yox::tool {

const char* ModelName(Model model) {
    switch (model) {
        case Model::kDiag:
            return "bulk-only diagnostic modem";
        case Model::kLoop:
            return "bulk-only loopback device";
        case Model::kCdc:
            break;
    }
    return "CDC modem";
}

const char* SpeedArticle(BusSpeed speed) {
    switch (speed) {
        case BusSpeed::kInstant:
            return "an instant";
        case BusSpeed::kHigh:
            return "a high-speed";
        case BusSpeed::kFull:
            break;
    }
    return "a full-speed";
}

}  // namespace yox::tool
