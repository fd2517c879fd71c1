#include "orvane_bind.hpp"
PYBIND11_MODULE(exception, m) {}
