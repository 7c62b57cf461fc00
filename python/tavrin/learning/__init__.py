"""Learning from labels: the ``tavrin eval`` and ``tavrin model train`` front end.

* :mod:`~tavrin.learning.commands` — the two commands' options and runs;
* :mod:`~tavrin.learning.training` — learning a TVM1 model from labelled
  messages.

The measuring itself is :mod:`tavrin.evaluation` (gathering verdicts,
figures, reasons and the HTML report).
"""
