// Money as the pages show it.
#pragma once

#include <string>

namespace wagbury::core {

// "$" and the amount in whole dollars with a comma between each group of
// three digits: the amount is brought to the nearest whole number, an exact
// half going to the even neighbour (1234.5 → "$1,234", 1235.5 → "$1,236").
// A negative amount keeps its minus after the dollar sign ("$-50"); an amount
// that rounds to zero is "$0", never "$-0". A value that is not a finite
// number (which no sum of stored prices should give) shows as "$0".
std::string money_text(double amount);

// The same with `decimals` digits after the point (0 to 6), for amounts in
// messages and on invoices: money_text(1234.5, 2) is "$1,234.50". The digits
// are the correctly rounded decimal form of the stored value, ties to even.
std::string money_text(double amount, int decimals);

}  // namespace wagbury::core
