#include "toolshed/databases/sqlite/sqlite.h"

namespace toolshed::databases::sqlite {

namespace {
// Made at program start, as the module's initialiser does.
const base::Channel<toolshed::sync::InitToken> initBarrier = toolshed::sync::NewInitBarrier();
}  // namespace

const base::Channel<toolshed::sync::InitToken>& InitBarrier() { return initBarrier; }

}  // namespace toolshed::databases::sqlite
