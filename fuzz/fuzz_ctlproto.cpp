// Fuzz target: the control protocol's decoding of what a client sends. Any input decodes or
// is refused without harm; what decodes encodes back to the same text, and any fields
// encode to a text that decodes to them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ctl/ctlproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CtlMessage msg;
  if (DecodeCtlMessage(text, &msg)) {
    CtlMessage again;
    // Escapes have one form each except "\xHH" for bytes with a short form or none needed.
    if (!DecodeCtlMessage(EncodeCtlMessage(msg), &again) || again != msg) abort();
  }
  // The input as one value, and split into a key and a value.
  CtlMessage fields = {{"value", text}};
  size_t cut = text.find('=');
  if (cut != std::string::npos && cut > 0 && text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") >= cut)
    fields.emplace_back(text.substr(0, cut), text.substr(cut + 1));
  CtlMessage back;
  if (!DecodeCtlMessage(EncodeCtlMessage(fields), &back) || back != fields) abort();
  return 0;
}
