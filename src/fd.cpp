#include "fd.hpp"
