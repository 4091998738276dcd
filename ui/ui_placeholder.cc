// The UI library is built from the widgets of this folder; this unit keeps it non-empty.
