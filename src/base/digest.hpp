#pragma once
// Message digests on GLib's checksums, as lower-case hex: the checksums of downloaded tools
// and models.
#include <memory>
#include <string>
#include <string_view>

typedef struct _GChecksum GChecksum; // as <glib.h> declares it

namespace digest {

enum class Kind { Sha256, Md5 };

// The digest of `bytes` in one call.
std::string hex(Kind kind, std::string_view bytes);

// A digest fed piece by piece: finish() gives what hex() gives for the pieces joined.
class Stream {
  public:
    explicit Stream(Kind kind);
    void update(std::string_view bytes);
    // Ends the stream: it takes no more pieces.
    std::string finish();

  private:
    struct Free {
        void operator()(GChecksum* sum) const;
    };
    std::unique_ptr<GChecksum, Free> sum_;
};

} // namespace digest
