#pragma once
// Stream compressions of stored files: "none", "zlib", "lz4" and "zstd".

#include <memory>
#include <string>
#include <vector>

#include "platform/tools/tidekeep/fs.h"

namespace vvz::tidekeep {

enum class Codec { None, Zlib, Lz4, Zstd };

// The codec of a name; an error naming the known ones otherwise.
core::Result<Codec> CodecByName(const std::string& name);
std::string CodecName(Codec c);
std::vector<std::string> CodecNames();  // the compressions this build has

// A sink that writes into another one; Finish ends the stream.
class Filter : public Sink {
 public:
  virtual core::Error Finish() = 0;
};

// A sink that compresses into out; Finish writes the end of the stream.
using Compressor = Filter;
std::unique_ptr<Compressor> NewCompressor(Codec c, int level, Sink& out);

// A reader that gives the decompressed bytes of in.
ReaderPtr NewDecompressor(Codec c, ReaderPtr in);

// A sink that decompresses what it is written into out; Finish fails when
// the stream did not end.
using Expander = Filter;
std::unique_ptr<Expander> NewExpander(Codec c, Sink& out);

}  // namespace vvz::tidekeep
