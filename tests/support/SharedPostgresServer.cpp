// The one PostgreSQL server of a test program (PostgresServer.h), apart from
// the server itself so that the benchmarks, which use it without
// GoogleTest, need not link GoogleTest.
#include <gtest/gtest.h>

#include <memory>

#include "PostgresServer.h"

namespace tarn::test {
namespace {

std::unique_ptr<PostgresServer> shared_server;

class SharedServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { shared_server.reset(); }
};
const auto* const kSharedServerEnvironment = ::testing::AddGlobalTestEnvironment(new SharedServerEnvironment);

}  // namespace

PostgresServer& SharedPostgresServer() {
  if (!shared_server) shared_server = std::make_unique<PostgresServer>();
  return *shared_server;
}

}  // namespace tarn::test
