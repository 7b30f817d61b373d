#include "bench/report.h"

#include <iostream>

namespace bench {

void emit(const Line& line) { std::cout << line.dump() << std::endl; }

void progress(const std::string& text) { std::cerr << "  " << text << std::endl; }

}  // namespace bench
