// What a viewer would run or open by itself in a PDF document.
#pragma once

class QPDF;

// Removes JavaScript (actions, the document's named scripts, an XFA form), Launch actions wherever they are,
// and automatic actions (the document's /OpenAction, every /AA trigger) that do anything but go to a place
// in the document. Links to addresses, outlines, form fields and embedded files stay.
void RemoveActiveContent(QPDF& doc);
