// Randomized truncated SVD of a CSR matrix.
#pragma once

namespace vesk {

// Fitted truncated-SVD state (filled in with the reducer).
struct TruncatedSvdModel {};

}  // namespace vesk
