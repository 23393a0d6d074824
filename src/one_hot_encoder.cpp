// One-hot encoding and dense conversion, with their entry points.
#include "one_hot_encoder.hpp"
