#pragma once

// Lets assistive technology read every LineView as read-only multi-line text:
// its lines, characters, selection and where each character is drawn.
void InstallLineViewAccessibility();
