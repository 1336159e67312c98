"""The curses side of the play view: draws the spans that layout composes and
reads keys. Nothing here decides what is shown."""

import curses

from .colours import Palette

KEY_POLL_MS = 30


class CursesView:
    def __init__(self, screen):
        self.screen = screen
        curses.raw()  # Ctrl-C and Ctrl-Z arrive as keys: the driver and JACK never see them
        curses.noecho()
        screen.keypad(True)
        screen.timeout(KEY_POLL_MS)
        try:
            curses.set_escdelay(25)
            curses.curs_set(0)
        except curses.error:
            pass
        self.default = None
        colours = 0
        if curses.has_colors():
            curses.start_color()
            colours = curses.COLORS
            try:
                curses.use_default_colors()
                self.default = -1
            except curses.error:
                self.default = None
        self.palette = Palette(colours)
        self.colour_mode = self.palette.mode if colours else "none"
        self._pairs = {}

    def size(self):
        rows, cols = self.screen.getmaxyx()
        return cols, rows

    def read_key(self):
        """A key (str, or int for a special key), or None after a short wait."""
        try:
            return self.screen.get_wch()
        except curses.error:
            return None

    def _colour(self, rgb, fallback):
        if rgb is None:
            return self.default if self.default is not None else fallback
        return self.palette.number(rgb)

    def _pair(self, fg, bg):
        if not curses.has_colors() or (fg is None and bg is None):
            return 0
        key = (self._colour(fg, curses.COLOR_WHITE), self._colour(bg, curses.COLOR_BLACK))
        pair = self._pairs.get(key)
        if pair is None:
            if len(self._pairs) + 1 >= curses.COLOR_PAIRS:
                # Out of pairs: start again, and repaint all, so no cell keeps a reused pair's old colours.
                self._pairs.clear()
                self.screen.clearok(True)
            pair = len(self._pairs) + 1
            curses.init_pair(pair, *key)
            self._pairs[key] = pair
        return curses.color_pair(pair)

    def draw(self, spans):
        self.screen.erase()
        cols, rows = self.size()
        for span in spans:
            if not 0 <= span.row < rows or span.col >= cols:
                continue
            attr = self._pair(span.fg, span.bg)
            if span.bold:
                attr |= curses.A_BOLD
            if span.reverse:
                attr |= curses.A_REVERSE
            text = span.text[: cols - span.col]
            try:
                self.screen.addstr(span.row, span.col, text, attr)
            except curses.error:
                pass  # the bottom-right cell: curses cannot move past it, but the text is drawn
        self.screen.noutrefresh()
        curses.doupdate()

    def draw_message(self, lines):
        """A few lines in the middle of an otherwise empty terminal, cut to fit."""
        self.screen.erase()
        cols, rows = self.size()
        top = max((rows - len(lines)) // 2, 0)
        for k, line in enumerate(lines[:rows]):
            text = line[: max(cols - 1, 0)]
            try:
                self.screen.addstr(top + k, max((cols - len(text)) // 2, 0), text, curses.A_BOLD)
            except curses.error:
                pass
        self.screen.noutrefresh()
        curses.doupdate()
