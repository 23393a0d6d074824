// Frequent-Directions sketching of a randomly projected CSR matrix.
#pragma once

namespace vesk {

// Fitted Frequent-Directions state (filled in with the reducer).
struct FdEmbedModel {};

}  // namespace vesk
