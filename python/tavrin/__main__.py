from tavrin.command import main

raise SystemExit(main())
