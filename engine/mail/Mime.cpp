#include "Mime.h"

#include <mutex>

void InitMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

GMimePtr<GMimeMessage> ParseMimeMessage(const std::string& raw) {
    InitMime();
    GMimePtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GMimePtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return GMimePtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

std::string SerializeMimeMessage(GMimeObject* message) {
    InitMime();
    GMimeFormatOptions* fmt = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(fmt, GMIME_NEWLINE_FORMAT_DOS);
    GMimePtr<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(message, fmt, mem.get());
    g_mime_format_options_free(fmt);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}
