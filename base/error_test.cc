/*
 * Checks error texts, identity, chain search, typed records and nil behaviour. The chain tests
 * nest Wrap, Join and Errorf and query the outermost error, so a cause lost at any level makes a
 * lookup fail. ErrNotFound is shared by the tests and is matched by its node, not its text.
 */
#include "base/error.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrNotFound = Error::New("not found");

// Its Error method supplies the text for From: op "stat" and path "/x" give "stat /x: failed".
struct PathError {
  std::string op;
  std::string path;
  std::string Error() const { return op + " " + path + ": failed"; }
};

// Has no Error method, so it cannot go through From; the test hands its text to Typed.
struct Code {
  int value;
};

TEST(ErrorTest, Texts) {
  Error cause = Error::New("permission denied");
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Wrap("could not read directory", cause), "could not read directory: permission denied"},
      {Wrap("backup", Wrap("could not read directory", cause)), "backup: could not read directory: permission denied"},
      {Wrap("nothing underneath", Error()), "nothing underneath"},
      {Errorf("open {} ({} tries): {}", "/a", 3, cause), "open /a (3 tries): permission denied"},
      {Join({cause, Error(), ErrNotFound}), "permission denied\nnot found"},
      {Error::From(PathError{"stat", "/x"}), "stat /x: failed"},
      {Error(), "<nil>"},
  };
  // Each text is checked through Message and through the fmt formatter, which must agree.
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.want);
    EXPECT_EQ(fmt::format("{}", c.err), c.want);
  }
}

TEST(ErrorTest, IsFollowsWrapErrorfAndJoinChains) {
  Error other = Error::New("other");
  // The path to ErrNotFound runs through the Join, the Errorf and the inner Wrap, while other is a
  // direct cause of the Join.
  Error deep = Wrap("outer", Join({other, Errorf("step {}: {}", 2, Wrap("inner", ErrNotFound))}));
  EXPECT_TRUE(Is(deep, ErrNotFound));
  EXPECT_TRUE(Is(deep, other));
  EXPECT_TRUE(Is(deep, deep));
  EXPECT_FALSE(Is(Wrap("outer", other), ErrNotFound));

  // Errorf wraps every Error argument, not only the last.
  Error both = Errorf("{} and {}", ErrNotFound, other);
  EXPECT_TRUE(Is(both, ErrNotFound));
  EXPECT_TRUE(Is(both, other));
  EXPECT_EQ(both.Causes().size(), 2u);
  // EXPECT_EQ compares nodes here, so Unwrap must return the same error, not one with an equal
  // text.
  EXPECT_EQ(Wrap("x", ErrNotFound).Unwrap(), ErrNotFound);
}

TEST(ErrorTest, IdentityNotText) {
  Error twin = Error::New("not found");
  EXPECT_EQ(twin.Message(), ErrNotFound.Message());
  EXPECT_FALSE(Is(twin, ErrNotFound));
  EXPECT_FALSE(twin == ErrNotFound);
  Error copy = ErrNotFound;
  EXPECT_TRUE(copy == ErrNotFound);
  EXPECT_TRUE(Is(Wrap("ctx", copy), ErrNotFound));
}

TEST(ErrorTest, AsFindsTypedRecordsInTheChain) {
  Error typed = Error::From(PathError{"open", "/etc"}, ErrNotFound);
  Error chain = Wrap("scan", Join({Error::New("unrelated"), Errorf("step: {}", typed)}));

  const PathError* pe = As<PathError>(chain);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->path, "/etc");
  EXPECT_TRUE(Is(chain, ErrNotFound));  // the record's cause stays reachable
  EXPECT_EQ(As<Code>(chain), nullptr);
  EXPECT_EQ(chain.Payload<PathError>(), nullptr);  // Payload looks at one node only

  // Depth first: the first record found wins over a later one of the same type.
  Error two = Join({Wrap("a", Error::Typed(Code{1}, "one")), Error::Typed(Code{2}, "two")});
  ASSERT_NE(As<Code>(two), nullptr);
  // Code 1 lies one level deeper, under the wrap "a", yet wins over Code 2: As finishes the first
  // branch before it enters the second.
  EXPECT_EQ(As<Code>(two)->value, 1);
}

TEST(ErrorTest, NilHandling) {
  Error nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_FALSE(static_cast<bool>(nil));
  EXPECT_TRUE(Is(nil, Error()));
  EXPECT_FALSE(Is(nil, ErrNotFound));
  EXPECT_FALSE(Is(ErrNotFound, nil));
  EXPECT_TRUE(nil.Unwrap().IsNil());
  EXPECT_TRUE(nil.Causes().empty());
  EXPECT_EQ(As<Code>(nil), nullptr);
  EXPECT_TRUE(Join({}).IsNil());
  EXPECT_TRUE(Join({Error(), Error()}).IsNil());
  // A nil argument to Errorf prints as <nil> and is not a cause.
  Error e = Errorf("got {}", nil);
  EXPECT_EQ(e.Message(), "got <nil>");
  EXPECT_TRUE(e.Causes().empty());
  EXPECT_TRUE(Error::Wrapping("w", {Error(), ErrNotFound}).Causes().size() == 1);
}

}  // namespace
}  // namespace base
