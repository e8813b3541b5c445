/*
 * Loads a model wrapper's stage and provides the helpers the stages share: dimensions read from a
 * model's description, and two ways of raising the cancellation error. A load uses the thread
 * count set beforehand, and both dimension lookups go through one private helper.
 */
#include "Auralis/Core/WhisperMLModel.h"

#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include <system_error>

namespace auralis {

namespace {

// A shape of [1, 80, 3000] with index 1 yields 80; an index of 3 or more yields nothing.
std::optional<int> dimension(const runtime::FeatureDescription* feature, std::size_t index)
{
    if (feature == nullptr || feature->type != runtime::FeatureType::multiArray || !feature->multiArrayConstraint) {
        return std::nullopt;
    }
    const auto& shape = feature->multiArrayConstraint->shape;
    if (index >= shape.size()) {
        return std::nullopt;
    }
    return static_cast<int>(shape[index]);
}

} // namespace

asio::awaitable<void> WhisperMLModel::loadModel(std::filesystem::path at, MLComputeUnits computeUnits, bool prewarmMode)
{
    // A failed load throws here, before model_ is assigned; in prewarm mode the loaded model is
    // released when `loaded` goes out of scope.
    auto loaded = runtime::Model::load(at, runtime::ModelConfiguration { computeUnits, threadCount_ });
    if (!prewarmMode) {
        model_ = std::move(loaded);
    }
    co_return;
}

std::optional<int> inputDimension(const runtime::Model* model, std::string_view feature, std::size_t index)
{
    return model == nullptr ? std::nullopt : dimension(model->modelDescription().input(feature), index);
}

std::optional<int> outputDimension(const runtime::Model* model, std::string_view feature, std::size_t index)
{
    return model == nullptr ? std::nullopt : dimension(model->modelDescription().output(feature), index);
}

asio::awaitable<void> throwIfCancelled()
{
    const auto state = co_await asio::this_coro::cancellation_state;
    // Any cancellation type other than none counts.
    if (state.cancelled() != asio::cancellation_type::none) {
        throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted));
    }
}

void throwIfCancelled(const CancellationFlag* flag)
{
    // The relaxed load only reads the flag and orders no other memory by it.
    if (flag != nullptr && flag->load(std::memory_order_relaxed)) {
        throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted));
    }
}

} // namespace auralis
