// test_model_maker: writes the tiny llama model that tests and benchmarks load into the
// real llama.cpp programs.
//
//   test_model_maker [-ctx 2048] [-seed 1] [-pooling 0] [-blocks 2] <out.gguf>
#include <cstdio>
#include <string>
#include <vector>

#include "base/flag.h"
#include "base/fs.h"
#include "testing/test_model/tiny_llama.h"

int main(int argc, char** argv) {
  base::flag::FlagSet fs("test_model_maker", base::flag::ErrorPolicy::kExitOnError);
  testmodel::TinyLlamaOptions opt;
  int64_t ctx = opt.ContextLength, seed = int64_t(opt.Seed), pooling = 0, blocks = opt.Blocks;
  fs.Int64Var(&ctx, "ctx", ctx, "trained context length in tokens");
  fs.Int64Var(&seed, "seed", seed, "seed of the random weights");
  fs.Int64Var(&pooling, "pooling", pooling, "pooling type to declare (1: mean), which makes an embedding model; 0: none");
  fs.Int64Var(&blocks, "blocks", blocks, "transformer blocks (layers); a pipeline split needs one per device at least");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (fs.NArg() != 1 || ctx < 1 || ctx > (1 << 24) || pooling < 0 || pooling > 4 || blocks < 1 || blocks > 64) {
    std::fprintf(stderr, "usage: test_model_maker [-ctx n] [-seed n] [-pooling n] [-blocks n] <out.gguf>\n");
    return 2;
  }
  opt.ContextLength = uint32_t(ctx);
  opt.Seed = uint64_t(seed);
  opt.Pooling = uint32_t(pooling);
  opt.Blocks = uint32_t(blocks);
  if (auto ok = base::fs::WriteAtomic(fs.Arg(0), testmodel::TinyLlama(opt), 0644); !ok) {
    std::fprintf(stderr, "test_model_maker: %s\n", ok.error().message().c_str());
    return 1;
  }
  return 0;
}
