// GMime under RAII: owned references are released with g_object_unref.
#pragma once

#include <gmime/gmime.h>
#include <memory>
#include <string>

// Calls g_mime_init once per process; every user of GMime calls this first.
void InitMime();

struct GObjectUnref {
    void operator()(void* p) const {
        if (p)
            g_object_unref(p);
    }
};
template <typename T> using GMimePtr = std::unique_ptr<T, GObjectUnref>;

// Parses a whole message (its raw bytes); nullptr when GMime cannot parse it. A NUL byte in the
// message's header lines is read as a blank (GMime would end the line there).
GMimePtr<GMimeMessage> ParseMimeMessage(const std::string& raw);
// The same without copying the bytes: the message takes them over (raw is left empty) and keeps them while it
// or any part of it lives; raw keeps them when the message cannot be parsed.
GMimePtr<GMimeMessage> ParseMimeMessageInPlace(std::string& raw);
// The message as bytes with CR LF line ends (what goes over SMTP).
std::string SerializeMimeMessage(GMimeObject* message);

// Dates a new message now (local time) and gives it a message id of its own ("...@pendrix.invalid").
void SetDateAndMessageId(GMimeMessage* message);

// The text of a string that GLib allocated, which is freed; a null pointer gives an empty text.
std::string Owned(char* text);

// The text of a text part in UTF-8, decoded from its transfer encoding and charset. Unlike GMime's own
// reading, a NUL byte does not end the text.
std::string MimePartText(GMimeTextPart* part);
// Replaces the text of a text part (UTF-8, NUL bytes and all); it is sent quoted-printable.
void SetMimePartText(GMimeTextPart* part, const std::string& utf8);
