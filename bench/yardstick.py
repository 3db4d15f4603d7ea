"""The benchmark's yardstick: refresh_cached_plot written as ordinary Python.

This is what the native module replaces, the refresh as a developer would
write it in plain Python and run it on CPython. Its statements keep the line
layout of the native function's lines 22 to 40 (the ``def`` stands for line
10), so a traceback of either names comparable lines (the flags' loop header
adds one)."""


def refresh_cached_plot(tab, plot, redraw):
    """Translate a plot without recalculating results or resetting its view."""
    # Snapshot limits, autoscale flags and visibility of every axes, redraw,
    # then put them back by position: axes and lines are matched by order,
    # never by label, since labels change with the language. The flags come
    # back after every limit: a limit set on one axes of a shared group turns
    # its siblings' autoscale off. Nothing is restored when the number of
    # axes changed; an axes whose number of lines changed keeps its redrawn
    # visibility but gets its limits back. Then the tab rebuilds its
    # translated toggles from the current visibility; the widget repaints.
    #
    # The statements below sit on lines 22 to 41.
    axes = list(plot.fig.axes)
    limits = [(a.get_xlim(), a.get_ylim(), a.get_autoscalex_on(),
               a.get_autoscaley_on()) for a in axes]
    visibility = [[line.get_visible() for line in a.lines] for a in axes]
    redraw()
    new_axes = list(plot.fig.axes)
    if len(new_axes) == len(axes):
        for axis, visible, view in zip(new_axes, visibility, limits):
            if len(axis.lines) == len(visible):
                for line, selected in zip(axis.lines, visible):
                    line.set_visible(selected)
            axis.set_xlim(view[0])
            axis.set_ylim(view[1])
        for axis, view in zip(new_axes, limits):
            axis.set_autoscalex_on(view[2])
            axis.set_autoscaley_on(view[3])
    if hasattr(tab, "_rebuild_trace_toggles") and axes:
        tab._rebuild_trace_toggles(
            {label: line.get_visible() for label, line in tab._trace_lines.items()})
    plot.draw_idle()
