// One-hot encoding of category codes and CSR to dense conversion.
#pragma once
