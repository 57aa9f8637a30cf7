// What a viewer would run or open by itself in a PDF document.
#pragma once

#include <cstddef>

class QPDF;

// Keeps what is named and removes the rest: page content, fonts, images, form fields and their appearances,
// plain annotations, embedded files and the links that run only when clicked (going to a place in the
// document, or opening a web or mail address: http, https, mailto) stay. Every other action (also inside a
// chain of /Next actions), the media annotations (RichMedia, Screen, Movie, Sound, 3D), an XFA form, every
// /AA trigger, the document's /OpenAction, its named scripts and its base address (/URI /Base) go. Each
// action is looked at once, however many chains name it. Returns how many actions were looked at.
size_t RemoveActiveContent(QPDF& doc);
