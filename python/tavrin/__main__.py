from tavrin.cli.entry import main

raise SystemExit(main())
