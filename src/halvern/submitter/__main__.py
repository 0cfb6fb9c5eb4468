from halvern.submitter import main
main()
