from tavrin.cli import main

raise SystemExit(main())
