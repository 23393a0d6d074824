#include "truncated_svd.hpp"
