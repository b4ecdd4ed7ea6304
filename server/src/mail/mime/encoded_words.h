#pragma once
// Charset handling for mail text: conversion to UTF-8 and RFC 2047 encoded words.
#include <string>
#include <string_view>

namespace kvt::mail {

// Converts bytes in the named charset to UTF-8 (iconv). An unknown charset, or bytes that fail
// to convert, give the bytes unchanged.
std::string ToUTF8(std::string_view bytes, std::string_view charset);

// Decodes the RFC 2047 encoded words of a header value (subject, address names) in every
// charset iconv knows; an encoded word in an unknown charset stays as sent.
std::string DecodeHeaderText(std::string_view value);

}  // namespace kvt::mail
