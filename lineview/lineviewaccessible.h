#pragma once

// Lets assistive technology read every widget that offers AccessibleLines
// (every LineView) as read-only multi-line text: its lines, characters,
// selection and where each character is drawn. The views the windows show
// install it when made; installing again does nothing.
void InstallLineViewAccessibility();
