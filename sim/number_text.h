// ostrel-sim: numbers as text.
#ifndef OSTREL_SIM_NUMBER_TEXT_H
#define OSTREL_SIM_NUMBER_TEXT_H

#include <string>

namespace ostrel_sim {

// The shortest text that reads back as the same double (std::to_chars);
// infinities as "inf"/"-inf", NaN as std::to_chars writes it.
std::string shortest(double x);

} // namespace ostrel_sim

#endif // OSTREL_SIM_NUMBER_TEXT_H
