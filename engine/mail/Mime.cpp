#include "Mime.h"

#include "support/CodePage.h"

#include <algorithm>
#include <mutex>
#include <string_view>

void InitMime() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_mime_init();
        // Header text in raw 8 bits is read as UTF-8 when it is that, else as Windows-1252 (the code page of
        // the main application and of Swedish mail programs that name no charset); ISO-8859-1 only where
        // neither can read it.
        static const char* fallback[] = {"UTF-8", "windows-1252", "iso-8859-1", nullptr};
        g_mime_parser_options_set_fallback_charsets(g_mime_parser_options_get_default(), fallback);
    });
}

namespace {
std::string Bytes(GMimeStream* mem) {
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}
} // namespace

namespace {
// Whether the message's header lines hold a NUL byte.
bool HeaderHoldsNul(const std::string& raw) {
    const size_t headerEnd = std::min(raw.find("\n\n"), raw.find("\r\n\r\n"));
    return std::string_view(raw).substr(0, headerEnd).find('\0') != std::string_view::npos;
}

GMimePtr<GMimeMessage> ParseStream(GMimeStream* stream) {
    GMimePtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
    return GMimePtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

// The bytes that a memory stream reads without owning them, and the array through which it reads them.
struct THeldBytes {
    std::string bytes;
    GByteArray* array = nullptr;
    static void Release(gpointer data) {
        auto* held = static_cast<THeldBytes*>(data);
        g_byte_array_free(held->array, FALSE); // the array only, not the bytes
        delete held;
    }
};
const char* const kHeldBytes = "pendrix-held-bytes";
} // namespace

GMimePtr<GMimeMessage> ParseMimeMessage(const std::string& raw) {
    InitMime();
    std::string headerSafe;
    const std::string* text = &raw;
    if (HeaderHoldsNul(raw)) {
        const size_t headerEnd = std::min(raw.find("\n\n"), raw.find("\r\n\r\n"));
        headerSafe = raw;
        std::replace(headerSafe.begin(),
                     headerSafe.begin() + static_cast<std::ptrdiff_t>(std::min(headerEnd, headerSafe.size())),
                     '\0', ' ');
        text = &headerSafe;
    }
    GMimePtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text->data(), text->size()));
    return ParseStream(stream.get());
}

GMimePtr<GMimeMessage> ParseMimeMessageInPlace(std::string& raw) {
    if (HeaderHoldsNul(raw))
        return ParseMimeMessage(raw);
    InitMime();
    // The stream reads the bytes where they lie and keeps them as long as it lives: the message's parts read
    // their contents from it.
    auto* held = new THeldBytes{std::move(raw), nullptr};
    held->array = g_byte_array_new_take(reinterpret_cast<guint8*>(held->bytes.data()),
                                        static_cast<gsize>(held->bytes.size()));
    GMimePtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(held->array));
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
    g_object_set_data_full(G_OBJECT(stream.get()), kHeldBytes, held, THeldBytes::Release);
    GMimePtr<GMimeMessage> message = ParseStream(stream.get());
    if (!message) {
        // Given back as they came.
        g_object_steal_data(G_OBJECT(stream.get()), kHeldBytes);
        raw = std::move(held->bytes);
        THeldBytes::Release(held);
    }
    return message;
}

std::string SerializeMimeMessage(GMimeObject* message) {
    InitMime();
    GMimeFormatOptions* fmt = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(fmt, GMIME_NEWLINE_FORMAT_DOS);
    GMimePtr<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(message, fmt, mem.get());
    g_mime_format_options_free(fmt);
    return Bytes(mem.get());
}

std::string MimePartText(GMimeTextPart* part) {
    InitMime();
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(part));
    if (!wrapper)
        return {};
    GMimePtr<GMimeStream> mem(g_mime_stream_mem_new());
    GMimePtr<GMimeStream> filtered(g_mime_stream_filter_new(mem.get()));
    const char* charset = g_mime_text_part_get_charset(part);
    bool converted = false;
    if (charset && g_ascii_strcasecmp(charset, "utf-8") != 0 &&
        g_ascii_strcasecmp(charset, "us-ascii") != 0) {
        if (GMimeFilter* filter = g_mime_filter_charset_new(charset, "utf-8")) {
            g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter);
            g_object_unref(filter);
            converted = true;
        }
    }
    g_mime_data_wrapper_write_to_stream(wrapper, filtered.get());
    g_mime_stream_flush(filtered.get());
    std::string text = Bytes(mem.get());
    // No usable charset: UTF-8 when it is that, else Windows-1252, as the headers are read.
    return converted ? text : Utf8OrAnsiToUtf8(text);
}

void SetDateAndMessageId(GMimeMessage* message) {
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(message, now);
    g_date_time_unref(now);
    g_mime_message_set_message_id(message,
                                  Owned(g_mime_utils_generate_message_id("pendrix.invalid")).c_str());
}

std::string Owned(char* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

void SetMimePartText(GMimeTextPart* part, const std::string& utf8) {
    InitMime();
    GMimePtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(utf8.data(), utf8.size()));
    GMimePtr<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(GMIME_PART(part), content.get());
    g_mime_text_part_set_charset(part, "utf-8");
    g_mime_part_set_content_encoding(GMIME_PART(part), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
}
