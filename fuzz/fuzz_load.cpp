// Whole loader on arbitrary bytes: every input loads or fails with one of the
// loader's messages, and a model that loads encodes and decodes without
// faults whatever its tables hold.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "decode.h"
#include "encode.h"
#include "fuzz_models.h"
#include "special.h"

namespace {

constexpr std::string_view kMessages[] = {
    "cannot read ", "bad JSON: ", "no model", "no vocab", "unsupported ", "cannot compile split regex ",
    "vocabulary too large", "model.", "added_tokens", "normalizer", "pre_tokenizer", "decoder", "post_processor",
};

const char* const kTexts[] = {
    "Hello world, it's 2024!  \n\n\ttabs", "日本語のテキスト、中文", "\xE2\x96\x81 a\xE2\x96\x81\xE2\x96\x81" "b",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "\xC3\xA9\xCC\x81 \xEF\xAC\x81 \xC2\xBD \xF0\x9F\x8E\x89", "",
};

// One memory file, rewritten per input, so that every run goes through the
// loader's own file reading.
const std::string& memory_path() {
    static const std::string path = [] {
        const int fd = memfd_create("fuzz_load", 0);
        if (fd < 0) fuzz::fail("memfd_create");
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

void write_input(const uint8_t* data, size_t size) {
    const int fd = std::stoi(memory_path().substr(14));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) fuzz::fail("memfd write");
}

void exercise(const vantrel::TokenizerModel& model) {
    for (const char* text : kTexts) {
        using vantrel::MergeMode;
        const std::vector<uint32_t> ids = vantrel::encode_ordinary_ids(model, text, MergeMode::auto_, true);
        for (uint32_t id : ids)
            if (id >= model.n_vocab) fuzz::fail("id beyond n_vocab");
        if (model.merges_ordered) {
            if (vantrel::encode_ordinary_ids(model, text, MergeMode::stream, true) != ids) fuzz::fail("stream != auto");
            if (vantrel::encode_ordinary_ids(model, text, MergeMode::scan, true) != ids) fuzz::fail("scan != auto");
        }
        vantrel::encode_ordinary_ids(model, text, MergeMode::auto_, false);
        vantrel::decode_ids(model, ids);
        if (!vantrel::offsets_refusal(model, text)) {
            std::vector<uint32_t> offset_ids;
            std::vector<std::pair<uint64_t, uint64_t>> spans;
            vantrel::encode_with_offsets(model, text, offset_ids, spans);
            if (offset_ids != ids) fuzz::fail("offset ids != encode ids");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_input(data, size);
    std::string error;
    std::unique_ptr<vantrel::TokenizerModel> model = vantrel::load(memory_path(), error);
    if (model) {
        exercise(*model);
        return 0;
    }
    for (std::string_view prefix : kMessages)
        if (std::string_view(error).starts_with(prefix)) return 0;
    fuzz::fail("unexpected load message: " + error);
}
