// How a row of a table of cases is shown in a failure message: by its
// name. A file brings it into the namespace of its case types with
// `using vorn_test::PrintTo;`, where argument-dependent lookup finds it.
#ifndef VORN_TEST_SUPPORT_CASE_NAME_H
#define VORN_TEST_SUPPORT_CASE_NAME_H

#include <ostream>

namespace vorn_test {

template <class Case>
  requires requires(const Case &c, std::ostream &os) { os << c.name; }
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

}  // namespace vorn_test

#endif
