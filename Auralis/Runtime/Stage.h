#pragma once

#include "Auralis/Runtime/MultiArray.h"
#include "Auralis/Runtime/PackedMatrix.h"

#include <cstddef>
#include <span>

namespace auralis::runtime {

// The computation behind one model. Model checks names, shapes and element types before
// calling predict, so a stage sees exactly the arrays its description lists, in that order,
// and writes every element of the outputs it is handed (also in description order).
class Stage {
public:
    virtual ~Stage() = default;
    virtual void predict(std::span<const MultiArray> inputs, std::span<MultiArray> outputs) = 0;
    // Bytes the stage holds for its weights, in the forms its computations read them.
    virtual std::size_t weightBytes() const noexcept = 0;
    // Each packed matrix with the name a packed weights file stores it under (none by default).
    virtual void forEachMatrix(const PackedMatrixVisitor&) const {}
};

} // namespace auralis::runtime
