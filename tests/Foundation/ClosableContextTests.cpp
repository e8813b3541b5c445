#include "Foundation/ClosableContext.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace hushnote {
namespace {

using PoolStrand = asio::strand<asio::thread_pool::executor_type>;

asio::awaitable<void> holdToken([[maybe_unused]] std::shared_ptr<int> token)
{
    co_return;
}

// A coroutine of the loop that hands work to a pool's strand and waits for it: while that work
// is queued, its completion holds this frame and the loop's work count.
asio::awaitable<void> waitOnPool(PoolStrand strand, std::shared_ptr<int> token)
{
    co_await asio::co_spawn(strand, holdToken(token), asio::use_awaitable);
}

// Posts to the pool's strand when the last copy goes, as a handler owning a component with
// pooled work does when it is destroyed.
struct PostsWhenDestroyed {
    PostsWhenDestroyed(PoolStrand strand, std::shared_ptr<int> token)
        : onLastCopy(nullptr, [strand, token](void*) { asio::post(strand, [token] {}); })
    {
    }
    std::shared_ptr<void> onLastCopy;
};

TEST(ClosableContext, WorkQueuedAcrossTheLoopAndAPoolIsDestroyedWhileBothExist)
{
    Closable<asio::thread_pool> pool{1};
    Closable<asio::io_context> loop;
    const PoolStrand strand = asio::make_strand(pool.get_executor());
    // Nothing runs on the pool any more: what is posted there stays queued, as at exit.
    pool.stop();
    pool.join();

    auto waiting = std::make_shared<int>();
    auto leftOnLoop = std::make_shared<int>();
    auto postedByTheLoopsWork = std::make_shared<int>();
    const std::weak_ptr<int> watches[] = {waiting, leftOnLoop, postedByTheLoopsWork};
    asio::co_spawn(loop, waitOnPool(strand, std::move(waiting)), asio::detached);
    loop.poll();
    asio::post(loop, [posts = PostsWhenDestroyed(strand, std::move(postedByTheLoopsWork)), leftOnLoop] {});
    leftOnLoop.reset();
    for (const auto& watch : watches) {
        ASSERT_FALSE(watch.expired()) << "the work is queued before the contexts close";
    }

    dropQueuedWork(pool, loop);

    // Everything went while both contexts existed; under AddressSanitizer, destroying the
    // contexts without this reads the freed loop from the pool's queue.
    for (const auto& watch : watches) {
        EXPECT_TRUE(watch.expired());
    }
}

} // namespace
} // namespace hushnote
