#pragma once

#include "Auralis/Runtime/MultiArray.h"
#include "Auralis/Runtime/PackedMatrix.h"

#include <atomic>
#include <cstddef>
#include <exception>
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

// Thrown out of a prediction whose stop flag was raised (Model::prediction with a flag).
struct PredictionStopped : std::exception {
    const char* what() const noexcept override { return "The prediction was stopped"; }
};

// Called by a stage between its long steps: throws PredictionStopped when the prediction
// running on this thread was given a stop flag that is now raised.
void throwIfStopRequested();

} // namespace auralis::runtime
