#include "number_text.h"

#include <charconv>

namespace ostrel_sim {

std::string shortest(double x)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
}

} // namespace ostrel_sim
