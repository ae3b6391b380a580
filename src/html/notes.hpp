// The allow-lists of notes and documents, built on the one sanitiser engine. Each is built once
// (on first use, or at start-up by whoever calls it first) and then only read, from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qv::html {

class Policy;

// Note bodies: text structure, tables, links (http, https, mailto, relative), images with a
// source of those kinds and plain alt/width/height, task-list check boxes (input type
// checkbox, checked, disabled) and plain class names. An a, img or input left without an
// allowed attribute is dropped, its content kept.
std::shared_ptr<const Policy> buildNotePolicy();
const Policy& notePolicy();
std::string SanitizeNoteBody(std::string_view html);

// Note titles: no element at all; the text stays, escaped as the sanitiser writes text.
std::shared_ptr<const Policy> buildNoteTitlePolicy();
// The title cleaned by the title policy, surrounding white space trimmed.
std::string SanitizeNoteTitle(std::string_view title);

// Rich-text documents: text structure, tables, links, font colour and face, numeric align, and
// style values made only of colour, background colour, font family, font size and text
// alignment declarations.
std::shared_ptr<const Policy> buildDocumentPolicy();
const Policy& documentPolicy();

}  // namespace qv::html
